# orv_trust: SHA-256, Ed25519 publisher keys and the signed list, over OpenSSL 3.
# Everything a launcher needs to check a signed set lives here.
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

# orv_publishing: the publisher's side, which reads manifests and archives with the
# launcher's own code (the update library and the ZIP reader).
add_library(orv_publishing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/archivescan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifestnames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publishhistory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publishset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servedcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publishfolder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltamake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltasource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deltapublish.cpp
)
target_include_directories(orv_publishing PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orv_publishing PUBLIC orv_trust orv_update orv_unzip)

if(ORV_FUZZ)
  # Coverage for libFuzzer and the sanitizers' checks inside the parsers themselves.
  target_compile_options(orv_trust PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
