@echo off
rem Fetches the block list every night: run by the Task Scheduler (see README.txt).
rem bl.log is UTF-8: the console of this batch file is switched to code page 65001, and nivra
rem writes what it reports in the console's code page.
setlocal
chcp 65001 >nul
if not exist C:\NIVRA\lists mkdir C:\NIVRA\lists
cd /d C:\NIVRA\lists || exit /b 1
rem The password "-" is the first line of standard input, here a file that only the task's
rem account may read: it never shows in the Task Manager and never passes through this batch
rem file, so & | ^ % and quotes in it reach the device as they are. A NIVRA_PASSWORD of the
rem environment would take its place: there is none here.
set "NIVRA_PASSWORD="
C:\NIVRA\nivra.exe COM1 - BL < C:\NIVRA\bl.pw >> C:\NIVRA\lists\bl.log 2>&1
exit /b %ERRORLEVEL%
