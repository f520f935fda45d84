# orv_manifest: the manifest's text rules and its reader, lines in and data out
# (the files, the target version, a notice, a demanded minimum). No window, no
# network: the launcher's run applies what it reads, the publisher checks with it.
add_library(orv_manifest STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifesttext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifestline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifestlist.cpp
)
target_include_directories(orv_manifest PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orv_manifest PUBLIC orv_platform)

if(ORV_FUZZ)
  # Coverage for libFuzzer and the sanitizers' checks inside the reader itself.
  target_compile_options(orv_manifest PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
