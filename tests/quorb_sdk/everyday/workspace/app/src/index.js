// TODO: read the port from the settings
function add(a, b) {
  return a + b;
}

module.exports = { add };
