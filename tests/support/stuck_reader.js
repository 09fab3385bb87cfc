'use strict';
// A reader that stops reading but keeps its pipe open: a named pipe in `dir`, already full when the
// program starts, as a pipe is after minutes of lines nobody read. The program writes into it through a
// blocking end of its own; the test holds the reading end and may read again (drain) at any time.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The pipe's reading end is closed when the test `t` ends.
function stuckReader(t, dir) {
  const fifo = path.join(dir, 'stdout.fifo');
  const made = spawnSync('mkfifo', [fifo]);
  if (made.status !== 0) throw new Error(`mkfifo: ${made.stderr}`);
  // Opened for reading and writing, so that neither open waits for the other end; never blocks.
  const reader = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  t.after(() => fs.closeSync(reader));
  const filler = Buffer.alloc(4096, '#');
  filler[filler.length - 1] = 0x0a;
  for (;;) {
    try {
      fs.writeSync(reader, filler);
    } catch (e) {
      if (e.code === 'EAGAIN') break;
      throw e;
    }
  }
  // The program's end blocks as a real pipe's does.
  const writer = fs.openSync(fifo, fs.constants.O_WRONLY);
  let text = '';
  return {
    // The program's standard output.
    fd: writer,
    // Reads whatever waits in the pipe now; returns the program's lines read so far (not the filler).
    drain() {
      const buffer = Buffer.alloc(65536);
      for (;;) {
        let n = 0;
        try {
          n = fs.readSync(reader, buffer, 0, buffer.length, null);
        } catch (e) {
          if (e.code === 'EAGAIN') break;
          throw e;
        }
        if (n === 0) break;
        text += buffer.toString('utf8', 0, n);
      }
      return text.split('\n').filter((l) => l !== '' && !l.startsWith('#'));
    },
    // Once the program has been started with `fd`: the test's copy of the writing end goes.
    closeWriter() {
      fs.closeSync(writer);
    },
    // Sends `signal` to `run` (a program started with `fd`, see line_program) and waits for its end,
    // reading again meanwhile when `readsAgain`. Resolves with the end and `sentAt`, when the signal
    // went (Date.now()).
    async stop(run, signal, { readsAgain }) {
      const sentAt = Date.now();
      const ended = run.stop(signal);
      const reading = readsAgain ? setInterval(() => this.drain(), 50) : null;
      try {
        return { ...(await ended), sentAt };
      } finally {
        clearInterval(reading);
      }
    },
  };
}

module.exports = { stuckReader };
