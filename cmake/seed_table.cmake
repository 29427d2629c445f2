# Turns the folder of seed knowledge entries into a C++ source holding them as
# constant data, byte for byte, in file-name order.
#   cmake -DINPUT_DIR=<folder of *.md> -DOUTPUT=<file.cpp> -P seed_table.cmake
# Each text becomes a raw string literal; a file holding the literal's closing
# delimiter, a carriage return or a NUL byte stops the build with a message.
file(GLOB names RELATIVE ${INPUT_DIR} ${INPUT_DIR}/*.md)
list(SORT names)
set(delimiter "PBXSEED")
set(body "")
list(LENGTH names count)
foreach(name IN LISTS names)
  file(READ ${INPUT_DIR}/${name} hex HEX)
  if(hex MATCHES "^(..)*0d" OR hex MATCHES "^(..)*00")
    message(FATAL_ERROR "seed ${name}: carriage returns and NUL bytes can't be compiled in")
  endif()
  file(READ ${INPUT_DIR}/${name} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "seed ${name} holds the literal delimiter )${delimiter}\"")
  endif()
  string(APPEND body "    {\"${name}\",\n     R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from src/knowledge/seeds by cmake/seed_table.cmake; do not edit.
#include \"knowledge/knowledge.h\"

namespace knowledge::seeds_detail {

extern const Seed seed_table[];
extern const std::size_t seed_count;

const Seed seed_table[] = {
${body}};
const std::size_t seed_count = ${count};

}  // namespace knowledge::seeds_detail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
