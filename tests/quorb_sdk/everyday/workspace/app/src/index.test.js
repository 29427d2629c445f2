const { add } = require("./index");

test("adds", () => {
  expect(add(1, 2)).toBe(3);
});
