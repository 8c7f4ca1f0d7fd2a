# DirectAccess: the certificate of the IP-HTTPS listener.

Import-Module RemoteAccess
$configuration = Get-RemoteAccess
if ([string]$configuration.DAStatus -ne 'Installed') {
    throw 'DirectAccess is not installed and configured on this server.'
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
    $changed += 'DirectAccess IP-HTTPS certificate'
    if ([bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
        $restarted += Restart-CorvaneService -Name 'RemoteAccess'
    }
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
