param(
  [string]$Configuration = 'Release'
)
$ErrorActionPreference = 'Stop'
$files = Get-ChildItem src -Recurse -Filter *.py
Write-Host "compiling $($files.Count) files ($Configuration)"
python -m py_compile $files.FullName
