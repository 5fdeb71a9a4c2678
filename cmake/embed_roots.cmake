# Writes OUTPUT, a C++ source holding the PEM bundle INPUT as one string, so the
# public roots travel inside the network module instead of being read at run time.
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
string(FIND "${pem}" ")quelt_roots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} cannot be embedded as a raw string")
endif()
string(LENGTH "${pem}" size)
file(WRITE "${OUTPUT}.new"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace quelt::net::generated {\n"
  "extern const char kBuiltinRoots[];\n"
  "extern const std::size_t kBuiltinRootsSize;\n"
  "const char kBuiltinRoots[] = R\"quelt_roots(${pem})quelt_roots\";\n"
  "const std::size_t kBuiltinRootsSize = ${size};\n"
  "}  // namespace quelt::net::generated\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
