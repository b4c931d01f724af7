# Run by the install step: writes a .pc file for the prefix being installed to.
# In: PCXFILTER_PC_TEMPLATE, PCXFILTER_PC_OUTPUT, PCXFILTER_PC_INCLUDE, PCXFILTER_PC_PLUGINS,
# PCXFILTER_PC_LIBRARIES (each relative to the prefix or absolute) and CMAKE_INSTALL_PREFIX.
get_filename_component(PCXFILTER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
cmake_path(NORMAL_PATH PCXFILTER_PC_PREFIX)
string(REGEX REPLACE "(.)/+$" "\\1" PCXFILTER_PC_PREFIX "${PCXFILTER_PC_PREFIX}")

# A folder as the .pc file names it: below ${prefix} when it lies inside the prefix.
function(pc_folder out folder)
  if(IS_ABSOLUTE "${folder}")
    set(path "${folder}")
  else()
    set(path "${PCXFILTER_PC_PREFIX}/${folder}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/+$" "\\1" path "${path}")
  set(inside "${PCXFILTER_PC_PREFIX}/")
  string(LENGTH "${inside}" length)
  string(SUBSTRING "${path}" 0 ${length} head)
  if(head STREQUAL inside AND NOT PCXFILTER_PC_PREFIX STREQUAL "/")
    string(SUBSTRING "${path}" ${length} -1 rest)
    set(path "\${prefix}/${rest}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

pc_folder(PCXFILTER_PC_INCLUDEDIR "${PCXFILTER_PC_INCLUDE}")
pc_folder(PCXFILTER_PC_PLUGINDIR "${PCXFILTER_PC_PLUGINS}")
pc_folder(PCXFILTER_PC_LIBDIR "${PCXFILTER_PC_LIBRARIES}")
configure_file("${PCXFILTER_PC_TEMPLATE}" "${PCXFILTER_PC_OUTPUT}" @ONLY)
