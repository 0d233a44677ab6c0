#!/usr/bin/env bash
# Regenerates tests/util/whatwg_url/expectations.tsv: what Node's WHATWG URL class makes of the URL
# test inputs. The URL parser's test compares with that file; ctest checks that it is current.
# Run it after changing inputs.txt or the generated combinations in make_expectations.js.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node tests/util/whatwg_url/make_expectations.js "$@"
