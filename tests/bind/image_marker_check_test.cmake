# The build-time marker check (bind/runtime/check_markers.cmake) against
# images made here: it passes a sound image and fails, naming the marker and
# the offset, when a count is wrong or a whole field crosses a multiple of
# 8000 bytes.
#   cmake -DCHECK=<check_markers.cmake> -DWORK=<scratch folder> -P image_marker_check_test.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${WORK}")
string(ASCII 31 lengthByte)
set(primaryMarker "${lengthByte}UFSS56789")

# An image of `size` filler bytes with `text` placed at each offset of `at`.
function(make_image path size)
  string(REPEAT "x" ${size} image)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs offset text)
    string(LENGTH "${text}" length)
    string(SUBSTRING "${image}" 0 ${offset} head)
    math(EXPR rest "${offset} + ${length}")
    string(SUBSTRING "${image}" ${rest} -1 tail)
    set(image "${head}${text}${tail}")
  endwhile()
  file(WRITE "${path}" "${image}")
endfunction()

set(failures 0)
# expect(name counts outcome pattern image-args...): outcome PASS or FAIL;
# pattern must occur in the check's output.
function(expect name counts outcome pattern)
  set(path "${WORK}/${name}.bin")
  make_image("${path}" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -DIMAGE=${path} "-DLABEL=image ${name}"
                          -DCOUNTS=${counts} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(passed FALSE)
  if(status EQUAL 0)
    set(passed TRUE)
  endif()
  string(FIND "${out}${err}" "${pattern}" found)
  if((outcome STREQUAL "PASS") AND (NOT passed))
    message(SEND_ERROR "${name}: the check failed a sound image:\n${err}")
  elseif((outcome STREQUAL "FAIL") AND passed)
    message(SEND_ERROR "${name}: the check passed a faulty image")
  elseif(found EQUAL -1)
    message(SEND_ERROR "${name}: no \"${pattern}\" in:\n${out}${err}")
  endif()
endfunction()

expect(sound 1,0,0,0,2,0 PASS "" 16000 10 QBRSRC.DLL 7968 UFSN567890 8000 UFSN567890)
expect(split 1,0,0,0,2,0 FAIL "image split: marker 5 (solution name) at offset 7990: its 32-byte field crosses the chunk boundary at 8000"
       16000 10 QBRSRC.DLL 100 UFSN567890 7990 UFSN567890)
# Only the field, not the pattern, reaches past 8000.
expect(field 0,0,0,1,0,0 FAIL "marker 4 (primary file) at offset 7970: its 32-byte field crosses the chunk boundary at 8000"
       9000 7970 "${primaryMarker}")
expect(count 1,6,2,1,0,1 FAIL "marker 2 (extension) occurs 1 times (offsets: 300), expected 6"
       9000 10 QBRSRC.DLL 300 .USR)
expect(tail 0,0,0,0,1,0 FAIL "marker 5 (solution name) at offset 90: its 32-byte field runs past the end"
       100 90 UFSN567890)
