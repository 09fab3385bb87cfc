# Sourced by the demo and the benches: `private_home <dir>` gives every program run from then on a home,
# configuration and runtime folder of its own inside <dir>. espeak-ng opens a sound-server client even
# when it only writes a file, and on a user's first run that client makes a runtime folder in TMPDIR and a
# link to it under ~/.config; this keeps both inside the caller's temporary folder.
private_home() {
  local home=$1/.home
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache
  export XDG_RUNTIME_DIR=$home/run PULSE_RUNTIME_PATH=$home/run
}
