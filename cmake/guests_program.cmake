# Writes the "evidence-guests v1" program text, with the three built guest modules
# in it (standard base64 on one line, their sha256 digests and sizes), as a C++
# source. Run as: cmake -DOUT_DIR=... -DBASE64=... -DOUTPUT=... -P guests_program.cmake

set(ids "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
set(schema_text "{\"type\":\"object\"}")
string(SHA256 schema_digest "${schema_text}")
set(schema_ref "{\"digest\": \"sha256:${schema_digest}\", \"size\": 17, \"media_type\": \"application/schema+json\"}")

set(repo_map_target "repo-map")
set(code_search_target "code-search")
set(test_report_target "test-report")
set(repo_map_operation "map")
set(code_search_operation "search")
set(test_report_operation "parse")
set(repo_map_input "{\"max_files\": 20000}")
set(code_search_input "{\"patterns\": [\"TODO\", \"FIXME\"], \"max_matches\": 60, \"per_file\": 5, \"max_result_files\": 20}")
set(test_report_input "{\"max_failures\": 50}")
set(repo_map_bounds "{\"fuel\": 1000000000, \"memory_bytes\": 67108864, \"output_bytes\": 8388608, \"read_bytes\": 65536}")
set(code_search_bounds "{\"fuel\": 2000000000, \"memory_bytes\": 67108864, \"output_bytes\": 16777216, \"read_bytes\": 8388608}")
set(test_report_bounds "{\"fuel\": 1000000000, \"memory_bytes\": 67108864, \"output_bytes\": 8388608, \"read_bytes\": 4194304}")

set(definition_steps "")
set(binding_steps "")
foreach(step repo_map code_search test_report)
  set(module ${OUT_DIR}/${step}.wasm)
  file(SHA256 ${module} digest)
  file(SIZE ${module} size)
  execute_process(COMMAND ${BASE64} -w0 ${module} OUTPUT_VARIABLE encoded RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot encode ${module}")
  endif()
  string(STRIP "${encoded}" encoded)
  if(NOT definition_steps STREQUAL "")
    string(APPEND definition_steps ",\n")
    string(APPEND binding_steps ",\n")
  endif()
  string(APPEND definition_steps
    "      {\"name\": \"${step}\", \"kind\": \"module\", "
    "\"target\": {\"id\": \"${ids}:velquarine/${${step}_target}\", \"artifact\": "
    "{\"digest\": \"sha256:${digest}\", \"size\": ${size}, \"media_type\": \"application/wasm\"}}, "
    "\"after\": [], \"input\": {\"from\": \"input\", \"pointer\": \"\"}, \"output\": ${schema_ref}, "
    "\"bounds\": {}, \"on_error\": \"continue\"}")
  string(APPEND binding_steps
    "      \"${step}\": {\"module\": {\"profile\": \"snapshot-read\", \"operation\": \"${${step}_operation}\", "
    "\"read\": [\".\"], \"input\": ${${step}_input},\n        \"bytes_base64\": \"${encoded}\"},\n"
    "        \"bounds\": ${${step}_bounds}}")
endforeach()

set(program "{\n")
string(APPEND program "  \"definition\": {\n")
string(APPEND program "    \"v\": 1,\n    \"requires\": [],\n")
string(APPEND program "    \"id\": \"${ids}:velquarine/evidence-guests\",\n")
string(APPEND program "    \"summary\": \"Maps the granted workspace, searches it for the task's terms, and parses any test reports in it, each with a snapshot-read Wasm guest.\",\n")
string(APPEND program "    \"input\": ${schema_ref},\n    \"output\": ${schema_ref},\n")
string(APPEND program "    \"steps\": [\n${definition_steps}\n    ],\n")
string(APPEND program "    \"result\": {\"from\": \"step:repo_map\", \"pointer\": \"/value\"},\n")
string(APPEND program "    \"bounds\": {}\n  },\n")
string(APPEND program "  \"binding\": {\n")
string(APPEND program "    \"name\": \"Gather repository evidence with the snapshot-read guests\",\n")
string(APPEND program "    \"inputs\": {\"patterns\": \"list\"},\n    \"outputs\": {\"evidence\": \"list\"},\n")
string(APPEND program "    \"steps\": {\n${binding_steps}\n    }\n  }\n}\n")

set(source "// Generated from the built guest modules by cmake/guests_program.cmake; do not edit.\n")
string(APPEND source "#include <string_view>\n\n")
string(APPEND source "namespace quorb_delegate::guests {\n\n")
string(APPEND source "std::string_view program_text() {\n")
string(APPEND source "  static constexpr char text[] = R\"pbxguests(${program})pbxguests\";\n")
string(APPEND source "  return std::string_view(text, sizeof text - 1);\n}\n\n")
string(APPEND source "}  // namespace quorb_delegate::guests\n")
file(WRITE ${OUTPUT} "${source}")
