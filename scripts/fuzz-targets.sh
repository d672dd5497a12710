# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The fuzz targets and the longest input each takes; sourced by fuzz-smoke
# and fuzz-long.
fuzz_targets=(blocks keys modem)
declare -A max_len=([blocks]=8192 [keys]=1024 [modem]=4096)
