package main

import (
	"fmt"
	"os"

	"example.test/gosvc/internal/store"
)

func main() {
	s := store.New()
	s.Put("greeting", "hello")
	// TODO: read the address from a flag
	fmt.Fprintln(os.Stdout, s.Get("greeting"))
}
