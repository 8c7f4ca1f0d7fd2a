# WinRM: the certificate of an existing HTTPS listener.

$address = [string](Get-CorvaneOption -Name 'address' -Default '*')
$resource = 'winrm/config/Listener'
$selector = @{ Address = $address; Transport = 'HTTPS' }
$listener = Get-WSManInstance -ResourceURI $resource -SelectorSet $selector -ErrorAction SilentlyContinue
if ($null -eq $listener) {
    throw ('There is no WinRM HTTPS listener at address ' + $address + '.')
}
$previous = ConvertTo-CorvaneThumbprint $listener.CertificateThumbprint
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
if ($previous -cne $CorvaneThumbprint) {
    $null = Set-WSManInstance -ResourceURI $resource -SelectorSet $selector -ValueSet @{ CertificateThumbprint = $CorvaneThumbprint }
    $changed += 'WinRM HTTPS listener ' + $address
}
New-CorvaneResult -Previous $previous -Changed $changed
