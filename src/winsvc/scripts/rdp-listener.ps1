# Remote Desktop listener: the certificate of one RDP listener, set through CIM.

$name = [string](Get-CorvaneOption -Name 'terminal_name' -Default 'RDP-Tcp')
$settings = @(Get-CimInstance -Namespace 'root\cimv2\TerminalServices' -ClassName 'Win32_TSGeneralSetting' |
    Where-Object { $_.TerminalName -eq $name })
if ($settings.Count -ne 1) {
    throw ('Remote Desktop listener ' + $name + ' was not found.')
}
$setting = $settings[0]
$previous = ConvertTo-CorvaneThumbprint $setting.SSLCertificateSHA1Hash
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
if ($previous -cne $CorvaneThumbprint) {
    Set-CimInstance -InputObject $setting -Property @{ SSLCertificateSHA1Hash = $CorvaneThumbprint }
    $changed += 'Remote Desktop listener ' + $name
}
New-CorvaneResult -Previous $previous -Changed $changed
