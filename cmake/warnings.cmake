# Warnings are errors everywhere in this tree.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wcast-qual
  -Wno-unused-parameter)
