# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Writes a Debian changelog from CHANGELOG.md: one entry per "## VERSION
# (YYYY-MM-DD)" heading, its "- " items as "  * " items.
#
#   cmake -DIN=CHANGELOG.md -DOUT=changelog.Debian -DPACKAGE=torvane
#         -DREVISION=1 -DMAINTAINER="Name <address>" -DVERSION=1.28 -P changelog.cmake
#
# The newest entry must be VERSION, the version being packaged.
file(READ ${IN} text)
# Semicolons would split CMake's list of lines.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(out "")
set(open_entry FALSE)
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)")
    set(version ${CMAKE_MATCH_1})
    set(day ${CMAKE_MATCH_2})
    if(NOT open_entry AND NOT version STREQUAL VERSION)
      message(FATAL_ERROR "${IN}: the newest entry is ${version}, the package is ${VERSION}")
    endif()
    if(open_entry)
      string(APPEND out "\n${trailer}\n\n")
    endif()
    execute_process(COMMAND date -u -R -d "${day}" OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${IN}: cannot read the date ${day}")
    endif()
    string(APPEND out "${PACKAGE} (${version}-${REVISION}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${stamp}")
    set(open_entry TRUE)
  elseif(open_entry AND line MATCHES "^- (.*)")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
  elseif(open_entry AND line MATCHES "^  +(.*)")
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(NOT open_entry)
  message(FATAL_ERROR "${IN} has no \"## VERSION (YYYY-MM-DD)\" heading")
endif()
string(APPEND out "\n${trailer}\n")
string(REPLACE "<semicolon>" ";" out "${out}")
file(WRITE ${OUT} "${out}")
