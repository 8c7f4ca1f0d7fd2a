# SQL Server: the certificate of one database engine instance, in its network configuration.

$instance = [string](Get-CorvaneOption -Name 'instance' -Default 'MSSQLSERVER')
$names = Get-Item -LiteralPath 'HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL' -ErrorAction SilentlyContinue
$instanceId = $null
if ($null -ne $names) {
    $instanceId = $names.GetValue($instance)
}
if ($null -eq $instanceId) {
    throw ('SQL Server instance ' + $instance + ' is not installed on this computer.')
}
$networkPath = 'HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\' + [string]$instanceId + '\MSSQLServer\SuperSocketNetLib'
if (-not (Test-Path -LiteralPath $networkPath)) {
    throw ('The network configuration of SQL Server instance ' + $instance + ' was not found.')
}
$previous = ConvertTo-CorvaneThumbprint (Get-Item -LiteralPath $networkPath).GetValue('Certificate')
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$changed = @()
$restarted = @()
if ($previous -cne $CorvaneThumbprint) {
    # Lower case, as the SQL Server configuration tool writes it.
    Set-ItemProperty -LiteralPath $networkPath -Name 'Certificate' -Value $CorvaneThumbprint.ToLowerInvariant()
    $changed += 'SQL Server ' + $instance + ' certificate'
    if ([bool](Get-CorvaneOption -Name 'restart' -Default $false)) {
        $serviceName = 'MSSQL$' + $instance
        if ($instance -eq 'MSSQLSERVER') {
            $serviceName = 'MSSQLSERVER'
        }
        $restarted += Restart-CorvaneService -Name $serviceName
    }
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
