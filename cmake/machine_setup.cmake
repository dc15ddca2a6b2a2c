# Install-time set-up of the machine, as the products' installers do it on
# Windows: the supervisor's systemd unit with the installed paths, the
# registry key the programs read their settings from, the base-directory
# value that tells them where they are installed, the shared data folder and
# the service entry, all in the stand-in under the system root. Runs at the
# end of `cmake --install`. A staged install (DESTDIR set) only lays out the
# files: there is no machine to set up.
#
# Environment: QX_SYSTEM_ROOT (default /var/lib/qx-system); QX_SYSTEMD_UNIT_DIR
# (default /etc/systemd/system), where the unit goes while systemd runs.
# install_check.cmake has refused paths the unit cannot name.
include("${CMAKE_CURRENT_LIST_DIR}/unit_paths.cmake")
set(prefix "${qx_prefix}")
set(root "${qx_root}")
set(unit_dir "$ENV{QX_SYSTEMD_UNIT_DIR}")
if(unit_dir STREQUAL "")
  set(unit_dir "/etc/systemd/system")
endif()

# The unit, pointed at this prefix and this root, each quoted as systemd
# reads it (a plain replacement: a pattern replacement would read "\").
file(READ "${QX_UNIT_SOURCE}" unit)
qx_unit_quote(exec "${prefix}/qx-master")
qx_unit_quote(env "QX_SYSTEM_ROOT=${root}")
string(REGEX MATCH "\nExecStart=[^\n]*" line "${unit}")
string(REPLACE "${line}" "\nExecStart=${exec}" unit "${unit}")
string(REGEX MATCH "\nEnvironment=QX_SYSTEM_ROOT=[^\n]*" line "${unit}")
string(REPLACE "${line}" "\nEnvironment=${env}" unit "${unit}")
set(unit_file "$ENV{DESTDIR}${prefix}/qx-master.service")
message(STATUS "Installing: ${unit_file}")
file(WRITE "${unit_file}" "${unit}")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: registry set-up skipped")
  return()
endif()

function(qx_reg)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "QX_SYSTEM_ROOT=${root}" "${prefix}/qx-reg" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qx-reg ${ARGN} failed (${rc})")
  endif()
endfunction()

# Agent mode reads "SOFTWARE\Vantrel\agent" and finds its base data directory
# in the shared key's "agent_base_dir"; the shared data folder is
# "%CommonProgramFiles%\Vantrel".
qx_reg(add "SOFTWARE\\Vantrel\\agent" /f)
qx_reg(add "SOFTWARE\\Vantrel" /v agent_base_dir /d "${prefix}" /f)
file(MAKE_DIRECTORY "${root}/CommonFiles/Vantrel")
set(service "SYSTEM\\CurrentControlSet\\Services\\qx_agent")
qx_reg(add "${service}" /v ImagePath /d "${prefix}/qx-master" /f)
qx_reg(add "${service}" /v Type /t REG_DWORD /d 16 /f)
qx_reg(add "${service}" /v Start /t REG_DWORD /d 2 /f)
qx_reg(add "${service}" /v DisplayName /d "qx agent supervisor" /f)
message(STATUS "Registry set up under ${root}: SOFTWARE\\Vantrel\\agent, agent_base_dir=${prefix}")

if(EXISTS "/run/systemd/system")
  # Written, not copied: a copy is skipped when the unit there has the same
  # time stamp, as one an install of another prefix made in the same second.
  file(WRITE "${unit_dir}/qx-master.service" "${unit}")
  message(STATUS "Installing: ${unit_dir}/qx-master.service")
  if(unit_dir STREQUAL "/etc/systemd/system")
    execute_process(COMMAND systemctl daemon-reload)
  endif()
endif()
