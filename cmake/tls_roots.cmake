# Turns the PEM bundle INPUT into OUTPUT, a source that defines the built-in root set.
file(READ ${INPUT} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} holds no PEM certificates")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "${cert}\n")
endforeach()
file(WRITE ${OUTPUT} "// Generated from ${INPUT} (${count} certificates) by cmake/tls_roots.cmake.
#include \"platform/tls.h\"

namespace platform::tls {
std::string_view builtin_roots_pem() {
  static constexpr char pem[] = R\"pem(${body})pem\";
  return {pem, sizeof(pem) - 1};
}
std::size_t builtin_root_count() { return ${count}; }
}  // namespace platform::tls
")
