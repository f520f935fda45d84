# orv_trust: SHA-256, Ed25519 publisher keys and the signed list, over OpenSSL 3.
find_package(OpenSSL 3 REQUIRED)
add_library(orv_trust STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
)
target_include_directories(orv_trust PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orv_trust PUBLIC orv_platform OpenSSL::Crypto)
