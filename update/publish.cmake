# orv_publish: what only the publisher's tool needs. Secret keys and signing, the
# list's writer, the served folder's signing and check, its history, the archive
# scan and delta making. It reads manifests and archives with the launcher's own
# reader (orv_manifest, orv_unzip) and checks with its trust code, but links
# neither the launcher's run nor its network code.
add_library(orv_publish STATIC
  ${CMAKE_CURRENT_LIST_DIR}/secretkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listwriter.cpp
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
target_include_directories(orv_publish PUBLIC ${PROJECT_SOURCE_DIR})
# orv_config for the earlier installations' Config.bin the delta maker reads.
target_link_libraries(orv_publish PUBLIC orv_trust orv_manifest orv_config orv_unzip orv_platform
                      OpenSSL::Crypto zstd::libzstd_shared)
