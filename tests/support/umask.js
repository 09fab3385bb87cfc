'use strict';
// A child started with a umask of the test's choosing: the umask is the process's, so it is set
// only around the synchronous start, which the child inherits it from.
function withUmask(mask, start) {
  const previous = process.umask(mask);
  try {
    return start();
  } finally {
    process.umask(previous);
  }
}

module.exports = { withUmask };
