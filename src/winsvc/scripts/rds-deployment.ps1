# Remote Desktop Services deployment: the certificates of the selected roles, set on the
# connection broker. The module applies them to the role services itself; nothing is restarted.

Import-Module RemoteDesktop
$roles = @(Get-CorvaneOption -Name 'rds_roles' -Default @())
if ($roles.Count -eq 0) {
    throw 'No Remote Desktop role was selected.'
}
$broker = [string](Get-CorvaneOption -Name 'connection_broker' -Default '')
if ($broker -eq '') {
    $broker = [System.Net.Dns]::GetHostEntry([string]::Empty).HostName
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$current = @{}
foreach ($role in $roles) {
    $held = Get-RDCertificate -Role $role -ConnectionBroker $broker
    $current[$role] = ConvertTo-CorvaneThumbprint $held.Thumbprint
}
# A previous certificate is reported only when every role that holds another certificate holds
# the same one; otherwise no single certificate could be put back.
$others = @($roles | ForEach-Object { $current[$_] } |
    Where-Object { $_ -ne '' -and $_ -cne $CorvaneThumbprint } | Select-Object -Unique)
$previous = ''
if ($others.Count -eq 1) {
    $previous = $others[0]
}

$changed = @()
$done = @()
foreach ($role in $roles) {
    if ($current[$role] -ceq $CorvaneThumbprint) {
        continue
    }
    try {
        Set-RDCertificate -Role $role -Thumbprint $CorvaneThumbprint -ConnectionBroker $broker -Force
    } catch {
        $failure = $_
        foreach ($restoreRole in $done) {
            if ($current[$restoreRole] -ne '') {
                try {
                    Set-RDCertificate -Role $restoreRole -Thumbprint $current[$restoreRole] -ConnectionBroker $broker -Force
                } catch {
                    Write-Warning ('Could not restore the ' + $restoreRole + ' certificate: ' + $_.Exception.Message)
                }
            }
        }
        throw $failure
    }
    $done += $role
    $changed += 'RDS role ' + $role
}
New-CorvaneResult -Previous $previous -Changed $changed
