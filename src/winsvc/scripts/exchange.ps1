# Exchange Server (also the hybrid binding): the selected Exchange services and the named send
# and receive connectors.

function Get-CorvaneExchangeServices {
    param(
        $Certificate
    )
    return @(([string]$Certificate.Services) -split ',\s*' | Where-Object { $_ -ne '' -and $_ -ne 'None' })
}

if ($null -eq (Get-Command -Name 'Enable-ExchangeCertificate' -ErrorAction SilentlyContinue)) {
    Add-PSSnapin -Name 'Microsoft.Exchange.Management.PowerShell.SnapIn'
}
$services = @(Get-CorvaneOption -Name 'exchange_services' -Default @())
$sendConnectors = @(Get-CorvaneOption -Name 'send_connectors' -Default @())
$receiveConnectors = @(Get-CorvaneOption -Name 'receive_connectors' -Default @())
if ($services.Count -eq 0 -and $sendConnectors.Count -eq 0 -and $receiveConnectors.Count -eq 0) {
    throw 'No Exchange service or connector was selected.'
}
$null = Get-CorvaneCertificate -Thumbprint $CorvaneThumbprint
$exchangeCertificate = Get-ExchangeCertificate -Thumbprint $CorvaneThumbprint
$tlsName = '<I>' + $exchangeCertificate.Issuer + '<S>' + $exchangeCertificate.Subject
$enabled = Get-CorvaneExchangeServices -Certificate $exchangeCertificate
$others = @(Get-ExchangeCertificate |
    Where-Object { (ConvertTo-CorvaneThumbprint $_.Thumbprint) -cne $CorvaneThumbprint })

# IIS first: only one certificate can hold it, so its holder is the best previous certificate.
$previous = ''
$visit = @($services | Where-Object { $_ -eq 'IIS' }) + @($services | Where-Object { $_ -ne 'IIS' })
foreach ($service in $visit) {
    $holders = @($others | Where-Object { (Get-CorvaneExchangeServices -Certificate $_) -contains $service })
    if ($holders.Count -gt 0) {
        $newest = $holders | Sort-Object -Property NotAfter -Descending | Select-Object -First 1
        $previous = ConvertTo-CorvaneThumbprint $newest.Thumbprint
        break
    }
}

$changed = @()
$restarted = @()
$missing = @($services | Where-Object { $enabled -notcontains $_ })
if ($missing.Count -gt 0) {
    Enable-ExchangeCertificate -Thumbprint $CorvaneThumbprint -Services ($services -join ',') -Force -Confirm:$false
    foreach ($service in $missing) {
        $changed += 'Exchange ' + $service
    }
}

$connectors = @()
foreach ($name in $sendConnectors) {
    $connectors += [pscustomobject]@{ Kind = 'send'; Name = [string]$name }
}
foreach ($name in $receiveConnectors) {
    $connectors += [pscustomobject]@{ Kind = 'receive'; Name = [string]$name }
}
$done = @()
foreach ($connector in $connectors) {
    try {
        if ($connector.Kind -eq 'send') {
            $currentConnector = Get-SendConnector -Identity $connector.Name
        } else {
            $currentConnector = Get-ReceiveConnector -Identity $connector.Name
        }
        $oldName = [string]$currentConnector.TlsCertificateName
        if ($oldName -eq $tlsName) {
            continue
        }
        if ($previous -eq '' -and $oldName -ne '') {
            $match = $others | Where-Object { ('<I>' + $_.Issuer + '<S>' + $_.Subject) -eq $oldName } | Select-Object -First 1
            if ($null -ne $match) {
                $previous = ConvertTo-CorvaneThumbprint $match.Thumbprint
            }
        }
        if ($connector.Kind -eq 'send') {
            Set-SendConnector -Identity $connector.Name -TlsCertificateName $tlsName -Confirm:$false
        } else {
            Set-ReceiveConnector -Identity $connector.Name -TlsCertificateName $tlsName -Confirm:$false
        }
        $done += [pscustomobject]@{ Kind = $connector.Kind; Name = $connector.Name; OldName = $oldName }
        $changed += $connector.Kind + ' connector ' + $connector.Name
    } catch {
        # Services enabled above stay enabled; only the connectors of this run are put back.
        $failure = $_
        foreach ($restore in $done) {
            $oldValue = $restore.OldName
            if ($oldValue -eq '') {
                $oldValue = $null
            }
            try {
                if ($restore.Kind -eq 'send') {
                    Set-SendConnector -Identity $restore.Name -TlsCertificateName $oldValue -Confirm:$false
                } else {
                    Set-ReceiveConnector -Identity $restore.Name -TlsCertificateName $oldValue -Confirm:$false
                }
            } catch {
                Write-Warning ('Could not restore the ' + $restore.Kind + ' connector ' + $restore.Name + ': ' + $_.Exception.Message)
            }
        }
        throw $failure
    }
}

if ($missing -contains 'IIS') {
    $iisreset = Join-Path -Path $env:SystemRoot -ChildPath 'System32\iisreset.exe'
    $null = & $iisreset '/noforce'
    $code = $LASTEXITCODE
    if ($code -ne 0) {
        throw ('iisreset /noforce failed with exit code ' + $code + '.')
    }
    $restarted += 'IIS'
}
New-CorvaneResult -Previous $previous -Changed $changed -Restarted $restarted
