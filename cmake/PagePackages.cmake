# Stops with what to run when the web page's packages (its build tools among them) are not
# installed in apps/desktop/ui/node_modules, as on a fresh clone before scripts/bootstrap.
# Included by WebPage.cmake when configuring, and run with `cmake -DZL_UI_DIR=... -P` before
# each build of the page, in case they went away since.
foreach(tool tsc vite)
  if(NOT EXISTS "${ZL_UI_DIR}/node_modules/.bin/${tool}")
    message(FATAL_ERROR
      "The web page's packages are not installed (${ZL_UI_DIR}/node_modules/.bin/${tool} is missing): "
      "run scripts/bootstrap first (or `npm ci` in apps/desktop/ui).")
  endif()
endforeach()
