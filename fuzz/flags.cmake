# Fuzzing within the ASan/UBSan tree (VELTORA_FUZZ): the libraries the fuzz targets drive
# are compiled with libFuzzer's coverage, and at -O1 so that a run of given length tries as
# many inputs as it can; only the fuzz targets link libFuzzer's main. The tests link the
# same libraries without it (the sanitizers' runtime answers the coverage calls), and
# their own code stays at -O0.
if(VELTORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT VELTORA_SANITIZE)
    message(FATAL_ERROR "The fuzz targets need clang and the sanitizers: "
      "-DVELTORA_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
endif()

function(veltora_fuzz_coverage target)
  if(VELTORA_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link -O1)
  endif()
endfunction()
