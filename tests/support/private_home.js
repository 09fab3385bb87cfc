'use strict';
// An environment for outside programs that keep per-user state. espeak-ng opens a sound-server client even
// when it only writes a file, and on a user's first run that client makes a runtime folder in TMPDIR and a
// link to it under ~/.config; with a home, configuration and runtime folder of its own inside `dir`, all of
// it stays there and goes with `dir`.
const fs = require('node:fs');
const path = require('node:path');

function privateHomeEnv(dir, base = process.env) {
  const home = path.join(dir, '.home');
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    ...base,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    PULSE_RUNTIME_PATH: runtime,
  };
}

module.exports = { privateHomeEnv };
