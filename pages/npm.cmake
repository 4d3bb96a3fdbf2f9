# Runs one npm script of the pages (cmake -P): -DNPM=<npm> -DSCRIPT=build|test
# [-DOUT=<output folder>] [-DTITLE=<page title>].
# Builds and tests of several build folders share pages/ (its node_modules and
# .svelte-kit), so they take turns through a lock.
set(pages ${CMAKE_CURRENT_LIST_DIR})
if(NOT EXISTS ${pages}/node_modules/.package-lock.json)
  message(FATAL_ERROR "pages: npm packages are not installed; run scripts/deps.sh (npm ci in pages/)")
endif()
file(LOCK ${pages}/node_modules/.morvane-pages.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_rc)
if(NOT lock_rc EQUAL 0)
  message(FATAL_ERROR "pages: could not take the build lock: ${lock_rc}")
endif()
if(OUT)
  set(ENV{MORVANE_PAGES_OUT} ${OUT})
  file(REMOVE_RECURSE ${OUT})
endif()
if(TITLE)
  set(ENV{MORVANE_PAGE_TITLE} ${TITLE})
endif()
set(ENV{NO_COLOR} 1)
execute_process(COMMAND ${NPM} run --silent ${SCRIPT} WORKING_DIRECTORY ${pages} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pages: npm run ${SCRIPT} failed (${rc})")
endif()
