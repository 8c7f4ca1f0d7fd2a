# Routing and Remote Access IKEv2: nothing is bound; the VPN service picks its certificate from
# LocalMachine\My itself, so the certificate is only checked for server authentication.

Import-Module RemoteAccess
$null = Get-VpnServerConfiguration
$certificate = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint
$usages = @($certificate.EnhancedKeyUsageList | ForEach-Object { [string]$_.ObjectId })
if ($usages.Count -gt 0 -and $usages -notcontains '1.3.6.1.5.5.7.3.1') {
    throw ('Certificate ' + $CorvaneThumbprint + ' has no Server Authentication EKU, so RRAS will not use it for IKEv2.')
}

$restarted = @()
if ([bool](Get-CorvaneOption -Name 'restart' -Default $false)) {
    $restarted += Restart-CorvaneService -Name 'RemoteAccess'
}
New-CorvaneResult -Restarted $restarted
