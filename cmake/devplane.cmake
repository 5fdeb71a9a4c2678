# quelt-devplane: a local stand-in for the platform's control plane and registry,
# for trying quelt without an account and for end-to-end tests.
file(GLOB_RECURSE QUELT_DEVPLANE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/devplane/*.cpp)
add_executable(quelt-devplane ${QUELT_DEVPLANE_SOURCES})
target_include_directories(quelt-devplane PRIVATE ${CMAKE_SOURCE_DIR}/src/devplane)
find_package(Threads REQUIRED)
target_link_libraries(quelt-devplane PRIVATE
  quelt_lib CLI11::CLI11 PkgConfig::HTTPLIB SQLite::SQLite3 LibArchive::LibArchive
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
