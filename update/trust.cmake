# orv_trust: SHA-256, Ed25519 public keys, the signed list's reader and checks, and
# applying delta patches, over OpenSSL 3 and zstd. Everything a launcher needs to
# check a signed set lives here, and nothing that signs, holds a secret key or
# compresses: that is the publisher's (publish.cmake).
find_package(OpenSSL 3 REQUIRED)
# Delta patches are zstd frames that take the installed file as their prefix.
find_package(zstd 1.5 REQUIRED CONFIG)
add_library(orv_trust STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contentcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listtext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publisherkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signedlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trustfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltaapply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltafile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltalist.cpp
)
target_include_directories(orv_trust PUBLIC ${PROJECT_SOURCE_DIR})
# The ZIP library for the launcher's one rule on installed names.
target_link_libraries(orv_trust PUBLIC orv_platform orv_unzip OpenSSL::Crypto
                      zstd::libzstd_shared)

if(ORV_FUZZ)
  # Coverage for libFuzzer and the sanitizers' checks inside the parsers themselves.
  target_compile_options(orv_trust PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
