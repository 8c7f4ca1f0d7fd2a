param(
    [Parameter(Mandatory = $true, Position = 0)]
    $Parameters
)

# Shared prelude of every Corvane service binding script. The runner places it before the
# service script and invokes the whole with the parameter record as the only argument.

Set-StrictMode -Version 1.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

if ([int]$Parameters.schema -ne 1) {
    throw 'Unsupported parameter schema.'
}

$CorvaneThumbprint = ([string]$Parameters.thumbprint).ToUpperInvariant()
if ($CorvaneThumbprint -cnotmatch '^[0-9A-F]{40}\z') {
    throw 'The certificate thumbprint is invalid.'
}
$CorvaneRollback = [bool]$Parameters.rollback

function Get-CorvaneOption {
    param(
        [Parameter(Mandatory = $true)]
        [string]$Name,
        $Default = $null
    )
    $property = $Parameters.PSObject.Properties[$Name]
    if ($null -ne $property -and $null -ne $property.Value) {
        return $property.Value
    }
    return $Default
}

function Get-CorvaneCertificate {
    param(
        [Parameter(Mandatory = $true)]
        [string]$Thumbprint
    )
    $certificate = Get-Item -LiteralPath ('Cert:\LocalMachine\My\' + $Thumbprint) -ErrorAction SilentlyContinue
    if ($null -eq $certificate) {
        throw ('Certificate ' + $Thumbprint + ' is not in LocalMachine\My.')
    }
    if (-not $certificate.HasPrivateKey) {
        throw ('Certificate ' + $Thumbprint + ' in LocalMachine\My has no private key.')
    }
    $now = Get-Date
    if (-not $CorvaneRollback -and ($certificate.NotBefore -gt $now -or $certificate.NotAfter -le $now)) {
        throw ('Certificate ' + $Thumbprint + ' is not valid now.')
    }
    return $certificate
}

function ConvertTo-CorvaneThumbprint {
    param(
        $Value
    )
    if ($null -eq $Value) {
        return ''
    }
    return ([regex]::Replace([string]$Value, '\s', '')).ToUpperInvariant()
}

function ConvertTo-CorvaneHex {
    param(
        [byte[]]$Bytes
    )
    if ($null -eq $Bytes) {
        return ''
    }
    return (($Bytes | ForEach-Object { $_.ToString('X2') }) -join '')
}

function Restart-CorvaneService {
    param(
        [Parameter(Mandatory = $true)]
        [string]$Name
    )
    Restart-Service -Name $Name -Force
    return $Name
}

function New-CorvaneResult {
    param(
        [string]$Previous = '',
        [string[]]$Changed = @(),
        [string[]]$Restarted = @()
    )
    $previousThumbprint = ConvertTo-CorvaneThumbprint $Previous
    if ($previousThumbprint -cnotmatch '^[0-9A-F]{40}\z') {
        $previousThumbprint = ''
    }
    return [pscustomobject][ordered]@{
        previous_thumbprint = $previousThumbprint
        changed = [string[]]@($Changed | Where-Object { -not [string]::IsNullOrEmpty($_) })
        restarted = [string[]]@($Restarted | Where-Object { -not [string]::IsNullOrEmpty($_) })
    }
}
