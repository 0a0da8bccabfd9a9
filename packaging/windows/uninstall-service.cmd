@echo off
rem Stops and removes the Windows service "zorvd-validator". Run it from a
rem Command Prompt opened with "Run as administrator". The key and the log stay
rem where they are (see README.txt).
setlocal
set "name=zorvd-validator"
sc.exe query %name% >nul 2>&1
if errorlevel 1 (
  echo uninstall-service: the service %name% is not installed 1>&2
  exit /b 1
)
sc.exe stop %name% >nul 2>&1
rem Wait up to 30 s for it to stop.
for /l %%i in (1,1,30) do (
  sc.exe query %name% | find "STOPPED" >nul && goto delete
  ping -n 2 127.0.0.1 >nul
)
:delete
sc.exe delete %name%
if errorlevel 1 (
  echo uninstall-service: could not remove the service: run this from a Command Prompt opened with "Run as administrator" 1>&2
  exit /b 1
)
exit /b 0
