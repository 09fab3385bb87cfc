'use strict';
// Shared helpers of the node suites that drive the test-only probe addon.
const { addonPath } = require('../support/paths');
const { makeDataDir, instanceDir, readEvents } = require('../support/reports');

const probePath = addonPath('mac_foundations_probe');

// The boundary report's essentials: exception type and boundary, stack origin, what and detail.
function summarize(event) {
  const exception = event.exception.values[0];
  return {
    type: exception.type,
    boundary: exception.value,
    origin: event.tags.stack_origin,
    what: event.extra.what,
    detail: event.extra.detail,
    frames: exception.stacktrace ? exception.stacktrace.frames.length : 0,
    fingerprint: event.fingerprint,
  };
}

module.exports = { probePath, makeDataDir, instanceDir, readEvents, summarize };
