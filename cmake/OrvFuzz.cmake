# orv_fuzz_target(NAME SOURCE LIBRARY CORPUS): a parser's fuzz target. With ORV_FUZZ
# (clang) it is a libFuzzer binary NAME; in every other build it is NAME_replay, the
# same code linked with a small main that replays the committed CORPUS, run as the
# test NAME_corpus.
function(orv_fuzz_target name source library corpus)
  if(ORV_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${library})
  else()
    add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/unzip/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${library})
    if(ORV_TESTS)
      add_test(NAME ${name}_corpus COMMAND ${name}_replay ${corpus})
    endif()
  endif()
endfunction()

# orv_fuzz_coverage(LIBRARY): with ORV_FUZZ, the parsers in LIBRARY are built with
# libFuzzer's coverage and the sanitizers' checks, so that a fuzz target sees into
# them.
function(orv_fuzz_coverage library)
  if(ORV_FUZZ)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endfunction()
