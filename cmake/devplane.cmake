# quelt-devplane: a local stand-in for the platform's control plane and registry,
# for trying quelt without an account and for end-to-end tests. Everything but
# main() is a library, so that tests can drive its parts directly.
file(GLOB_RECURSE QUELT_DEVPLANE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/devplane/*.cpp)
list(REMOVE_ITEM QUELT_DEVPLANE_SOURCES ${CMAKE_SOURCE_DIR}/src/devplane/main.cpp)
find_package(Threads REQUIRED)
add_library(quelt_devplane_core STATIC ${QUELT_DEVPLANE_SOURCES})
target_include_directories(quelt_devplane_core PUBLIC ${CMAKE_SOURCE_DIR}/src/devplane)
target_link_libraries(quelt_devplane_core PUBLIC
  quelt_lib CLI11::CLI11 PkgConfig::HTTPLIB SQLite::SQLite3 LibArchive::LibArchive
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_executable(quelt-devplane ${CMAKE_SOURCE_DIR}/src/devplane/main.cpp)
target_link_libraries(quelt-devplane PRIVATE quelt_devplane_core)
