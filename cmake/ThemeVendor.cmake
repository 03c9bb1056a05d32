# Run as a script (cmake -P) by the target theme_vendor: checks that the
# theme's node_modules holds exactly the versions of its package-lock.json,
# then copies the front-end libraries' dist files into the theme
# (css/vendor/, js/vendor/, and a sprite of the icons the pages use).
#
#   -DTHEME=<folder of package.json>  -DNODE_MODULES=<node_modules to use>
cmake_minimum_required(VERSION 3.25)

if(NOT THEME OR NOT NODE_MODULES)
  message(FATAL_ERROR "ThemeVendor.cmake needs THEME and NODE_MODULES")
endif()

set(fix "run scripts/setup (it runs npm ci in data/interfaces/default)")
if(NOT EXISTS "${THEME}/package-lock.json")
  message(FATAL_ERROR "Theme: ${THEME}/package-lock.json is missing")
endif()
file(READ "${THEME}/package-lock.json" lock)
string(JSON packages GET "${lock}" packages)
string(JSON count LENGTH "${packages}")
math(EXPR last "${count} - 1")
set(checked 0)
foreach(i RANGE ${last})
  string(JSON key MEMBER "${packages}" ${i})
  if(key STREQUAL "")
    continue()  # the theme itself
  endif()
  string(JSON want GET "${packages}" "${key}" version)
  string(REGEX REPLACE "^node_modules/" "" name "${key}")
  set(manifest "${NODE_MODULES}/${name}/package.json")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "Theme: ${name} ${want} is not installed in ${NODE_MODULES}: ${fix}")
  endif()
  file(READ "${manifest}" installed)
  string(JSON have GET "${installed}" version)
  if(NOT have STREQUAL want)
    message(FATAL_ERROR "Theme: ${name} is ${have} in ${NODE_MODULES}, package-lock.json pins ${want}: ${fix}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()

# source (below node_modules) -> destination (below the theme); "eager" marks
# a script whose functions nearly all run while its page loads.
set(files
    "bootstrap/dist/css/bootstrap.min.css|css/vendor/bootstrap.min.css"
    "bootstrap/dist/js/bootstrap.bundle.min.js|js/vendor/bootstrap.bundle.min.js"
    "dayjs/dayjs.min.js|js/vendor/dayjs.min.js|eager"
    "dayjs/plugin/advancedFormat.js|js/vendor/dayjs-advanced-format.js|eager"
    "chart.js/dist/chart.umd.min.js|js/vendor/chart.umd.min.js"
    "datatables.net/js/dataTables.min.js|js/vendor/dataTables.min.js|eager"
    "datatables.net-bs5/js/dataTables.bootstrap5.min.js|js/vendor/dataTables.bootstrap5.min.js|eager"
    "datatables.net-bs5/css/dataTables.bootstrap5.min.css|css/vendor/dataTables.bootstrap5.min.css"
    "datatables.net-responsive/js/dataTables.responsive.min.js|js/vendor/dataTables.responsive.min.js|eager"
    "datatables.net-responsive-bs5/js/responsive.bootstrap5.min.js|js/vendor/responsive.bootstrap5.min.js|eager"
    "datatables.net-responsive-bs5/css/responsive.bootstrap5.min.css|css/vendor/responsive.bootstrap5.min.css")
foreach(pair IN LISTS files)
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(LENGTH parts fields)
  if(NOT EXISTS "${NODE_MODULES}/${from}")
    message(FATAL_ERROR "Theme: ${NODE_MODULES}/${from} is missing: ${fix}")
  endif()
  # The source map comments point at files we do not ship.
  file(READ "${NODE_MODULES}/${from}" text)
  string(REGEX REPLACE "\n?(//|/\\*)# sourceMappingURL=[^\n]*" "" text "${text}")
  # Chromium's compile hint: the script's functions are compiled with it,
  # off the page's main thread, rather than one by one when first called.
  if(fields GREATER 2)
    string(PREPEND text "//# allFunctionsCalledOnLoad\n")
  endif()
  set(dest "${THEME}/${to}")
  set(old "")
  if(EXISTS "${dest}")
    file(READ "${dest}" old)
  endif()
  if(NOT old STREQUAL text)
    get_filename_component(dir "${dest}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${dest}" "${text}")
  endif()
endforeach()

# The icons the theme uses, as one sprite of <symbol>s.
set(icons activity box-arrow-right broadcast check-circle chevron-down exclamation-triangle house info-circle play-fill pause-fill stop-fill x-lg)
set(sprite "<svg xmlns=\"http://www.w3.org/2000/svg\">")
foreach(icon IN LISTS icons)
  set(svg_file "${NODE_MODULES}/bootstrap-icons/icons/${icon}.svg")
  if(NOT EXISTS "${svg_file}")
    message(FATAL_ERROR "Theme: the icon ${icon} is not in bootstrap-icons")
  endif()
  file(READ "${svg_file}" svg)
  string(REGEX MATCH "viewBox=\"[^\"]*\"" viewbox "${svg}")
  string(REGEX REPLACE "^[^>]*<svg[^>]*>" "" body "${svg}")
  string(REGEX REPLACE "</svg>[ \t\r\n]*$" "" body "${body}")
  string(STRIP "${body}" body)
  string(APPEND sprite "<symbol id=\"${icon}\" ${viewbox} fill=\"currentColor\">${body}</symbol>")
endforeach()
string(APPEND sprite "</svg>\n")
set(old "")
if(EXISTS "${THEME}/css/vendor/icons.svg")
  file(READ "${THEME}/css/vendor/icons.svg" old)
endif()
if(NOT old STREQUAL sprite)
  file(WRITE "${THEME}/css/vendor/icons.svg" "${sprite}")
endif()
