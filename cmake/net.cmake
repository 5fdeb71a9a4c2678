# The network half of the HTTP layer: libcurl and OpenSSL behind http::Client.
#
# It is built twice over from the same objects: as the module quelt-net.so that
# the quelt executable dlopens the first time a command needs the network (so
# that --version and the other offline commands never map libcurl), and linked
# straight into test and benchmark programs, which then need no module at all.

set(QUELT_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public root certificates compiled into the network module")

set(QUELT_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${QUELT_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUELT_CA_BUNDLE} -DOUTPUT=${QUELT_ROOTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${QUELT_CA_BUNDLE} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  COMMENT "Embedding the public root certificates"
  VERBATIM)

file(GLOB QUELT_NET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/net/*.cpp)
add_library(quelt_net_objects OBJECT ${QUELT_NET_SOURCES} ${QUELT_ROOTS_CPP})
set_target_properties(quelt_net_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quelt_net_objects PUBLIC ${CMAKE_SOURCE_DIR}/src/net ${CMAKE_SOURCE_DIR}/src/lib)
target_link_libraries(quelt_net_objects PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

# The module must stand alone: it may use quelt_lib's headers but none of its
# compiled code, since the executable does not export its symbols.
add_library(quelt-net MODULE)
target_link_libraries(quelt-net PRIVATE quelt_net_objects)
# Only the C entry point of net_abi.h is exported; see exports.map.
target_link_options(quelt-net PRIVATE -Wl,--no-undefined -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/net/exports.map)
set_property(TARGET quelt-net APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/net/exports.map)
set_target_properties(quelt-net PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS quelt-net LIBRARY DESTINATION lib/quelt)

# quelt is defined after this file is included; build the module with it.
cmake_language(DEFER CALL add_dependencies quelt quelt-net)
