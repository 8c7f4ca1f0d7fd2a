# SQL Server Reporting Services: the certificate of the existing HTTPS bindings on one address and
# port, through the instance's configuration class in CIM.

function Assert-CorvaneReportServerResult {
    param(
        $Result,
        [string]$Operation
    )
    if ($null -ne $Result -and $Result.HRESULT -ne 0) {
        throw ($Operation + ' failed: ' + $Result.Error)
    }
}

$instance = [string](Get-CorvaneOption -Name 'instance' -Default 'SSRS')
$ip = [string](Get-CorvaneOption -Name 'ip' -Default '0.0.0.0')
$port = [int](Get-CorvaneOption -Name 'port' -Default 443)
$lcid = (Get-Culture).LCID

$root = 'root\Microsoft\SqlServer\ReportServer'
$instanceNamespaces = @(Get-CimInstance -Namespace $root -ClassName '__NAMESPACE' |
    Where-Object { $_.Name -eq ('RS_' + $instance) })
if ($instanceNamespaces.Count -ne 1) {
    throw ('Reporting Services instance ' + $instance + ' was not found.')
}
$instanceRoot = $root + '\' + $instanceNamespaces[0].Name
$versions = @(Get-CimInstance -Namespace $instanceRoot -ClassName '__NAMESPACE' |
    Where-Object { $_.Name -match '^v\d+\z' } |
    Sort-Object -Property @{ Expression = { [int]$_.Name.Substring(1) } } -Descending)
if ($versions.Count -eq 0) {
    throw ('Reporting Services instance ' + $instance + ' has no configuration namespace.')
}
$adminNamespace = $instanceRoot + '\' + $versions[0].Name + '\Admin'
$settings = @(Get-CimInstance -Namespace $adminNamespace -ClassName 'MSReportServer_ConfigurationSetting')
if ($settings.Count -eq 0) {
    throw ('Reporting Services instance ' + $instance + ' has no configuration.')
}
$setting = $settings[0]

$list = Invoke-CimMethod -InputObject $setting -MethodName 'ListSSLCertificateBindings' -Arguments @{ Lcid = $lcid }
Assert-CorvaneReportServerResult -Result $list -Operation 'Listing the SSL bindings'
$bindings = @()
$applications = @($list.Application)
for ($i = 0; $i -lt $applications.Count; $i++) {
    if ([string]@($list.IPAddress)[$i] -eq $ip -and [int]@($list.Port)[$i] -eq $port) {
        $bindings += [pscustomobject]@{
            Application = [string]$applications[$i]
            Hash = ConvertTo-CorvaneThumbprint @($list.CertificateHash)[$i]
        }
    }
}
if ($bindings.Count -eq 0) {
    throw ('Reporting Services has no SSL binding on ' + $ip + ':' + $port + '. Add the HTTPS URL in Report Server Configuration Manager first.')
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint

$previous = ''
$changed = @()
$restarted = @()
foreach ($binding in $bindings) {
    if ($binding.Hash -ceq $CorvaneThumbprint) {
        continue
    }
    if ($previous -eq '') {
        $previous = $binding.Hash
    }
    $removed = Invoke-CimMethod -InputObject $setting -MethodName 'RemoveSSLCertificateBindings' -Arguments @{
        Application = $binding.Application
        CertificateHash = $binding.Hash.ToLowerInvariant()
        IPAddress = $ip
        Port = $port
        Lcid = $lcid
    }
    Assert-CorvaneReportServerResult -Result $removed -Operation ('Removing the ' + $binding.Application + ' binding')
    try {
        $created = Invoke-CimMethod -InputObject $setting -MethodName 'CreateSSLCertificateBinding' -Arguments @{
            Application = $binding.Application
            CertificateHash = $CorvaneThumbprint.ToLowerInvariant()
            IPAddress = $ip
            Port = $port
            Lcid = $lcid
        }
        Assert-CorvaneReportServerResult -Result $created -Operation ('Binding ' + $binding.Application)
    } catch {
        # Without this the application would be left with no HTTPS binding on the address.
        $failure = $_
        try {
            $restored = Invoke-CimMethod -InputObject $setting -MethodName 'CreateSSLCertificateBinding' -Arguments @{
                Application = $binding.Application
                CertificateHash = $binding.Hash.ToLowerInvariant()
                IPAddress = $ip
                Port = $port
                Lcid = $lcid
            }
            Assert-CorvaneReportServerResult -Result $restored -Operation ('Restoring the ' + $binding.Application + ' binding')
        } catch {
            Write-Warning ('Could not restore the ' + $binding.Application + ' binding: ' + $_.Exception.Message)
        }
        throw $failure
    }
    $changed += 'Reporting Services ' + $binding.Application + ' ' + $ip + ':' + $port
}

if ($changed.Count -gt 0 -and [bool](Get-CorvaneOption -Name 'restart' -Default $true)) {
    $restarted += Restart-CorvaneService -Name ([string]$setting.ServiceName)
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
