# Remote Desktop Gateway: the SSL certificate of the gateway server.

Import-Module RemoteDesktopServices
$settingPath = 'RDS:\GatewayServer\SSLCertificate\Thumbprint'
$previous = ConvertTo-CorvaneThumbprint (Get-Item -LiteralPath $settingPath).CurrentValue
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
$restarted = @()
if ($previous -cne $CorvaneThumbprint) {
    Set-Item -LiteralPath $settingPath -Value $CorvaneThumbprint
    $changed += 'RD Gateway SSL certificate'
    if ([bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
        $restarted += Restart-CorvaneService -Name 'TSGateway'
    }
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
