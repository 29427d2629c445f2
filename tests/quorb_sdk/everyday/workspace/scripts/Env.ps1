$env:APP_MODE = 'test'
$env:PYTHONPATH = Join-Path $PSScriptRoot '..' 'src'
