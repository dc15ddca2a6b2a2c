# The install folder and the system root as the supervisor's systemd unit
# names them, shared by the install scripts: install_check.cmake refuses a
# path the unit cannot name before any file is copied, machine_setup.cmake
# writes the unit.
#
# systemd's rules: a value in double quotes may hold spaces, with "\" and
# "\"" escaped; "%" starts a specifier, so it is doubled. A program path in
# ExecStart= may hold none of ' " \ (systemd refuses the unit), nor "$",
# which systemd expands in the program's first argument but not in the path
# itself. No unit line takes a control character.

# A relative --prefix is taken from the working directory, as the files are
# (an install script's current source directory).
set(qx_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${qx_prefix}")
  set(qx_prefix "${CMAKE_CURRENT_SOURCE_DIR}/${qx_prefix}")
endif()
set(qx_root "$ENV{QX_SYSTEM_ROOT}")
if(qx_root STREQUAL "")
  set(qx_root "/var/lib/qx-system")
endif()

function(qx_unit_check)
  string(ASCII 1 first)
  string(ASCII 31 last)
  string(ASCII 127 del)
  set(control "${first}-${last}${del}")
  if(qx_prefix MATCHES "[${control}'\"\\\\$]")
    message(FATAL_ERROR "The install folder \"${qx_prefix}\" cannot be named in the "
                        "supervisor's systemd unit: a program path there takes no ' \" \\ $ "
                        "and no control character. Install with another --prefix.")
  endif()
  if(qx_root MATCHES "[${control}]")
    message(FATAL_ERROR "The system root \"${qx_root}\" (QX_SYSTEM_ROOT) cannot be named in "
                        "the supervisor's systemd unit: it holds a control character.")
  endif()
endfunction()

# text as one double-quoted unit value.
function(qx_unit_quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
