#!/usr/bin/env bash
# Runs a command built with ThreadSanitizer. On kernels with high mmap entropy TSan's shadow
# memory layout does not fit, so address-space randomisation is turned off for the command.
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
