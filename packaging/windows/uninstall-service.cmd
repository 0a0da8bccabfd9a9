@echo off
rem Stops and removes the Windows service "zorvd-validator" and the folder
rem %ProgramFiles%\Zorvik Validator that install-service.cmd copied the program
rem to. Run it from a Command Prompt opened with "Run as administrator", from
rem that folder or from the one it was installed from. The key and the log
rem stay where they are (see README.txt).
setlocal EnableExtensions DisableDelayedExpansion
set "name=zorvd-validator"
set "self=%~dp0"
set "programs=%ProgramW6432%"
if not defined programs set "programs=%ProgramFiles%"
setlocal EnableDelayedExpansion
set "target=!programs!\Zorvik Validator"
sc.exe query !name! >nul 2>&1
if errorlevel 1 (
  if exist "!target!\" goto files
  echo uninstall-service: the service !name! is not installed 1>&2
  exit /b 1
)
sc.exe stop !name! >nul 2>&1
rem Wait up to 30 s for it to stop: a running program cannot be removed.
rem (Each side of a pipe runs in a Command Prompt of its own, without delayed
rem expansion: the fixed name goes in as %%name%%.)
for /l %%i in (1,1,30) do (
  sc.exe query %name% | find "STOPPED" >nul
  if not errorlevel 1 goto delete
  ping -n 2 127.0.0.1 >nul
)
:delete
sc.exe delete !name!
if errorlevel 1 (
  echo uninstall-service: could not remove the service: run this from a Command Prompt opened with "Run as administrator" 1>&2
  exit /b 1
)

:files
if not exist "!target!\" exit /b 0
if /i "!self!"=="!target!\" goto remove_self
rd /s /q "!target!"
if exist "!target!\" (
  echo uninstall-service: the service is removed, but not the folder !target!: delete it by hand once nothing runs from it 1>&2
  exit /b 1
)
exit /b 0

:remove_self
rem This script runs from the folder it removes. The program goes first; the
rem folder, with this script, goes on the line that ends the script, so that
rem nothing reads the script once it is gone: "(goto)" leaves the script at
rem once, and the rest of the line still runs.
del /f /q "!target!\zorvd-validator.exe"
if exist "!target!\zorvd-validator.exe" (
  echo uninstall-service: the service is removed, but not !target!\zorvd-validator.exe: delete the folder by hand once nothing runs from it 1>&2
  exit /b 1
)
(goto) 2>nul & rd /s /q "%target%"
