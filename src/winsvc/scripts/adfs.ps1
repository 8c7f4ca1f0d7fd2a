# AD FS: the SSL certificate and the service communications certificate. Run it on every server
# of a farm.

Import-Module ADFS
$sslPrevious = ''
$ssl = @(Get-AdfsSslCertificate)
if ($ssl.Count -gt 0) {
    $sslPrevious = ConvertTo-CorvaneThumbprint $ssl[0].CertificateHash
}
$communicationsPrevious = ''
$communications = @(Get-AdfsCertificate -CertificateType 'Service-Communications')
if ($communications.Count -gt 0) {
    $communicationsPrevious = ConvertTo-CorvaneThumbprint $communications[0].Thumbprint
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$previous = $sslPrevious
if ($previous -eq '' -or $previous -ceq $CorvaneThumbprint) {
    $previous = $communicationsPrevious
}

$changed = @()
$restarted = @()
$sslChanged = $false
if ($sslPrevious -cne $CorvaneThumbprint) {
    Set-AdfsSslCertificate -Thumbprint $CorvaneThumbprint
    $sslChanged = $true
    $changed += 'AD FS SSL certificate'
}
if ($communicationsPrevious -cne $CorvaneThumbprint) {
    try {
        Set-AdfsCertificate -CertificateType 'Service-Communications' -Thumbprint $CorvaneThumbprint
    } catch {
        $failure = $_
        if ($sslChanged -and $sslPrevious -ne '') {
            try {
                Set-AdfsSslCertificate -Thumbprint $sslPrevious
            } catch {
                Write-Warning ('Could not restore the AD FS SSL certificate: ' + $_.Exception.Message)
            }
        }
        throw $failure
    }
    $changed += 'AD FS service communications certificate'
}

if ($changed.Count -gt 0 -and [bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
    $restarted += Restart-CorvaneService -Name 'adfssrv'
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
