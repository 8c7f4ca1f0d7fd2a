# Routing and Remote Access: the SSL certificate that SSTP connections use.

Import-Module RemoteAccess
$configuration = Get-RemoteAccess
if ([string]$configuration.VpnStatus -ne 'Installed') {
    throw 'The Routing and Remote Access VPN role is not installed and configured.'
}
$previous = ''
if ($null -ne $configuration.SslCertificate) {
    $previous = ConvertTo-CorvaneThumbprint $configuration.SslCertificate.Thumbprint
}
$certificate = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
$restarted = @()
if ($previous -cne $CorvaneThumbprint) {
    Set-RemoteAccess -SslCertificate $certificate
    $changed += 'Remote Access SSL certificate (SSTP)'
    if ([bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
        $restarted += Restart-CorvaneService -Name 'RemoteAccess'
    }
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
