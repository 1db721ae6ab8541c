# Fuzz targets: one source defining LLVMFuzzerTestOneInput per parser of outside bytes.
#
#   velmo_fuzz_target(NAME SOURCE [SEEDER seeder.cpp] [DICT file.dict] [LINK library...])
#
# NAME     short name: the libFuzzer binary is fuzz_NAME, its replay test fuzz_fixtures_NAME.
# SOURCE   the target, relative to the calling CMakeLists.txt.
# DICT     the libFuzzer dictionary (default: NAME.dict beside SOURCE, when there is one).
# SEEDER   optional program run as `seed_NAME MEDIA_DIR OUT_DIR` before fuzzing, to write seed
#          inputs made from the generated test media.
# LINK     what the target links (default: velmo_reader, which brings the container library).
#
# Inputs kept beside the calling CMakeLists.txt:
#   seeds/NAME/     hand-made seed inputs (optional)
#   fixtures/NAME/  every input that once failed; replayed by the normal tests
#
# With VELMO_FUZZ (clang) the libFuzzer binary is built and described for scripts/fuzz.sh in
# fuzz_targets/NAME.txt of the build folder; with VELMO_TESTS the replay test is added, which
# runs the target once on each kept input under the test build's sanitizers.
if(VELMO_FUZZ)
  add_custom_target(velmo_fuzzers)
endif()

function(velmo_fuzz_target name source)
  cmake_parse_arguments(FUZZ "" "SEEDER;DICT" "LINK" ${ARGN})
  if(NOT FUZZ_LINK)
    set(FUZZ_LINK velmo_reader)
  endif()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  get_filename_component(src_dir ${src} DIRECTORY)
  if(FUZZ_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_DICT})
  elseif(EXISTS ${src_dir}/${name}.dict)
    set(dict ${src_dir}/${name}.dict)
  else()
    set(dict "")
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  set(fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/${name})

  if(VELMO_FUZZ)
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE ${FUZZ_LINK})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(velmo_fuzzers fuzz_${name})
    set(seeder "")
    if(FUZZ_SEEDER)
      add_executable(seed_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_SEEDER})
      target_link_libraries(seed_${name} PRIVATE ${FUZZ_LINK})
      add_dependencies(velmo_fuzzers seed_${name})
      set(seeder "$<TARGET_FILE:seed_${name}>")
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets/${name}.txt CONTENT
"name=${name}
binary=$<TARGET_FILE:fuzz_${name}>
seeder=${seeder}
dict=${dict}
seeds=${seeds}
fixtures=${fixtures}
")
  endif()

  if(VELMO_TESTS)
    add_executable(replay_${name} ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE ${FUZZ_LINK})
    add_test(NAME fuzz_fixtures_${name} COMMAND replay_${name} ${fixtures} ${seeds})
    set_tests_properties(fuzz_fixtures_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
