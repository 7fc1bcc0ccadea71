# Crash reports name the functions of the call stack: export the program's symbols.
target_link_options(zl_core PUBLIC -rdynamic)
