# Web Application Proxy: the SSL certificate of the AD FS proxy.

Import-Module WebApplicationProxy
$configuration = Get-WebApplicationProxyConfiguration
$adfsHost = ''
if ($null -ne $configuration.ADFSUrl) {
    $adfsHost = ([uri]$configuration.ADFSUrl).Host
}
$previous = ''
if (-not [string]::IsNullOrEmpty($adfsHost)) {
    $bindingPath = 'HKLM:\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslSniBindingInfo\' + $adfsHost + ':443'
    $binding = Get-ItemProperty -LiteralPath $bindingPath -Name 'SslCertHash' -ErrorAction SilentlyContinue
    if ($null -ne $binding) {
        $previous = ConvertTo-CorvaneHex $binding.SslCertHash
    }
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
if ($previous -cne $CorvaneThumbprint) {
    Set-WebApplicationProxySslCertificate -Thumbprint $CorvaneThumbprint
    $changed += 'Web Application Proxy SSL certificate'
}
New-CorvaneResult -Previous $previous -Changed $changed
