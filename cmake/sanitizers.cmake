# The sanitizer build (-DQ7_FUZZ=ON, clang, a build folder of its own): AddressSanitizer and
# UndefinedBehaviorSanitizer on every target, with libFuzzer's coverage so that the same objects serve the fuzz
# targets (scripts/fuzz.sh) and the real desktop under the sanitizers (scripts/sanitize-e2e.sh).
# Unoptimised by default: -O1 takes more than twice the compile time under the sanitizers (the whole desktop is what
# CI builds here); a folder for long fuzzing runs can take -DQ7_FUZZ_OPTIMIZE=-O1, which runs the targets faster.
set(Q7_FUZZ_OPTIMIZE "-O0" CACHE STRING "Optimisation flag of the sanitizer build")
if(Q7_FUZZ)
  # The -blacklist spelling, which clang still takes, is the one this ccache hashes by content.
  add_compile_options(${Q7_FUZZ_OPTIMIZE} -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-blacklist=${CMAKE_CURRENT_LIST_DIR}/sanitizer_ignore.txt)
  add_link_options(-fsanitize=address,undefined)
  # This asio looks for clang's coroutines in <experimental/coroutine> only; clang 19 has <coroutine>.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # Members marked Q7_GUARDED_BY are touched only with their lock held (util/thread_annotations.h): clang checks it
  # here, on every source CI builds with clang.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

# q7_without_sanitizers(target): code that runs in processes without the sanitizer runtimes, such as the web-process
# extension that WebKit's own (uninstrumented) web processes load.
function(q7_without_sanitizers target)
  if(Q7_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
