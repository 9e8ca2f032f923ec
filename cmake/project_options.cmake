# Compiler settings shared by every target of the project.
add_library(qvl_flags INTERFACE)
target_include_directories(qvl_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(qvl_flags INTERFACE -Wall -Wextra -Werror -Wno-unused-parameter)
if(WIN32)
  # Windows 7 API level; the DLLs carry their own C++ runtime so that wine and
  # a plain Windows machine need nothing but the two DLLs and the programs.
  target_compile_definitions(qvl_flags INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(qvl_flags INTERFACE -static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic)
else()
  target_compile_definitions(qvl_flags INTERFACE _FILE_OFFSET_BITS=64 _GNU_SOURCE)
endif()
if(QVL_SANITIZE)
  target_compile_options(qvl_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qvl_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(qvl_flags INTERFACE QVL_SANITIZED=1)
endif()
