// Package store keeps values in memory.
package store

// Store maps keys to values.
type Store struct{ values map[string]string }

// New returns an empty store.
func New() *Store { return &Store{values: map[string]string{}} }

// Put sets a key's value.
func (s *Store) Put(key, value string) { s.values[key] = value }

// Get returns a key's value, or "".
func (s *Store) Get(key string) string { return s.values[key] }
