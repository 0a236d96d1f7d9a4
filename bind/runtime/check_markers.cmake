# Build-time check of one patched runtime image: every marker occurs exactly
# as often as expected, and no marker field (the whole field the binder
# rewrites, not only its pattern) straddles a multiple of 8000 bytes from the
# image's start, where the writer would miss it.
#
#   cmake -DIMAGE=path -DLABEL=text -DCOUNTS=c1,c2,c3,c4,c5,c6 [-DSTAMP=path]
#         -P check_markers.cmake
#
# COUNTS gives the expected occurrences of markers 1 to 6, in order. On
# success STAMP (if given) is written; otherwise the build stops with one line
# per fault, naming the image, the marker and the offset.
cmake_minimum_required(VERSION 3.25)

set(chunk 8000)
set(names "resource library name" "extension" "two-byte extension" "primary file"
          "solution name" "options block")
# Each pattern byte by byte, as file(READ ... HEX) spells them.
set(patterns
    "51 42 52 53 52 43 2e 44 4c 4c"   # Q B R S R C . D L L
    "2e 55 53 52"                     # . U S R
    "2e 00 55 00 53 00 52 00"         # . U S R in two-byte characters
    "1f 55 46 53 53 35 36 37 38 39"   # 31 U F S S 5 6 7 8 9
    "55 46 53 4e 35 36 37 38 39 30"   # U F S N 5 6 7 8 9 0
    "27 00 04 55 46 53 54 00 00 00")  # 39 0 4 U F S T 0 0 0
set(fields 10 4 8 32 32 40)

if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "runtime image check: ${LABEL}: ${IMAGE} does not exist")
endif()
string(REPLACE "," ";" expected "${COUNTS}")
file(READ "${IMAGE}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")

set(faults "")
foreach(i RANGE 0 5)
  math(EXPR number "${i} + 1")
  list(GET names ${i} name)
  list(GET patterns ${i} pattern)
  string(REPLACE " " "" pattern "${pattern}")
  list(GET fields ${i} field)
  list(GET expected ${i} want)
  set(rest "${hex}")
  set(base 0)
  set(found "")
  set(count 0)
  while(TRUE)
    string(FIND "${rest}" "${pattern}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR nibble "${base} + ${at}")
    math(EXPR odd "${nibble} % 2")
    if(odd)
      math(EXPR cut "${at} + 1")   # straddles a byte: not an occurrence
    else()
      math(EXPR offset "${nibble} / 2")
      math(EXPR count "${count} + 1")
      list(APPEND found ${offset})
      math(EXPR last "${offset} + ${field} - 1")
      math(EXPR firstChunk "${offset} / ${chunk}")
      math(EXPR lastChunk "${last} / ${chunk}")
      if(last GREATER_EQUAL size)
        list(APPEND faults "${LABEL}: marker ${number} (${name}) at offset ${offset}: its ${field}-byte field runs past the end of the image (${size} bytes)")
      elseif(NOT firstChunk EQUAL lastChunk)
        math(EXPR boundary "${lastChunk} * ${chunk}")
        list(APPEND faults "${LABEL}: marker ${number} (${name}) at offset ${offset}: its ${field}-byte field crosses the chunk boundary at ${boundary}")
      endif()
      math(EXPR cut "${at} + 2")
    endif()
    string(SUBSTRING "${rest}" ${cut} -1 rest)
    math(EXPR base "${base} + ${cut}")
  endwhile()
  if(NOT count EQUAL want)
    string(REPLACE ";" ", " where "${found}")
    if(where STREQUAL "")
      set(where "none")
    endif()
    list(APPEND faults "${LABEL}: marker ${number} (${name}) occurs ${count} times (offsets: ${where}), expected ${want}")
  endif()
endforeach()

if(faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "runtime image check failed:\n  ${text}")
endif()
if(STAMP)
  file(WRITE "${STAMP}" "${LABEL}: markers ${COUNTS}, no field crosses a chunk boundary\n")
endif()
