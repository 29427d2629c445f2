module example.test/gosvc

go 1.22
